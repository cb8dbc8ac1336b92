#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/payload.h"
#include "agent/prepare.h"
#include "host/paths.h"
#include "host/shell.h"
#include "host/workspace.h"
#include "launch/launch.h"

void console_report(const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int run_installer(int argc, char** argv, ReportFn report) {
    // Declared first so that it is released last: every message of the run
    // is out before the workspace goes.
    WorkspaceGuard workspace = make_workspace();

    std::string install_dir = workspace.path();
    if (install_dir.empty() || std::getenv("__KZ_BOOTSTRAP_INSTALLER_UNITTEST__"))
        install_dir = executable_dir();

    // Only the run's own workspace must hold nothing but the payload: beside
    // the executable other files may lie.
    PayloadAgentZip payload_agent;
    std::vector<AgentKey> keys;
    int status = self_extract(install_dir, install_dir == workspace.path(), payload_agent, keys);
    if (status != 0) {
        report("Internal error: Failed to initialize application installer (" +
                   std::to_string(status) + ")");
        return -1;
    }

    const std::string url_file = install_dir + PATH_SEP + "installAgentURL.txt";
    const std::string agent_url = read_agent_url(url_file, report);

    const std::string launcher =
        prepare_install_agent(install_dir, agent_url, report, payload_agent, keys);
    if (launcher.empty())
        return -1;

    const std::string agent_command = "sh " + quote_arg(command_path(launcher));
    if (!launch_install_agent(agent_command, install_dir, argc, argv, report)) {
        report("Failed to start the install agent");
        return -1;
    }
    return 0;
}
