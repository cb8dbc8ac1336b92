// Starting the install agent.
#pragma once

#include <string>

#include "host/report.h"

// Completes agent_command ("sh " + quoted start script) with
// " -installbundle " + quote_arg(command_path(install_dir + "/bundle.zip"))
// and, when argc > 1, " " + join_args(argc, argv), runs it through the shell
// and waits. True once the shell has run and returned, whatever its status;
// false after reporting "Failed to start the install agent" when the command
// could not be composed or no shell could be started for it (a command too
// long for the kernel to hand over, or no process to run it in).
bool launch_install_agent(std::string agent_command, const std::string& install_dir, int argc,
                          char** argv, ReportFn report);

// argv[1] .. argv[argc-1], each as quote_arg + one space; "" when argc <= 1.
std::string join_args(int argc, char** argv);

// The complete command line launch_install_agent runs.
std::string agent_command_line(const std::string& agent_command, const std::string& install_dir,
                               int argc, char** argv);
