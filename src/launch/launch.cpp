#include "launch/launch.h"

#include <exception>

#include "host/paths.h"
#include "host/shell.h"

std::string join_args(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        joined += quote_arg(argv[i]);
        joined += ' ';
    }
    return joined;
}

std::string agent_command_line(const std::string& agent_command, const std::string& install_dir,
                               int argc, char** argv) {
    std::string suffix =
        " -installbundle " + quote_arg(command_path(install_dir + PATH_SEP + "bundle.zip"));
    if (argc > 1)
        suffix += " " + join_args(argc, argv);
    return agent_command + suffix;
}

bool launch_install_agent(std::string agent_command, const std::string& install_dir, int argc,
                          char** argv, ReportFn report) {
    int status;
    try {
        // The agent's own outcome is its business: it talks to the user on
        // the same console. Only whether it could be started matters here.
        status = run_shell(agent_command_line(agent_command, install_dir, argc, argv));
    } catch (const std::exception&) {
        status = -1;
    }
    if (status == -1) {
        report("Failed to start the install agent");
        return false;
    }
    return true;
}
