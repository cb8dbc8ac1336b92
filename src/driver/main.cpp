#include "driver/run.h"

int main(int argc, char** argv) {
    int result = run_installer(argc, argv, console_report);
    if (result != 0)
        console_report("Installation failed.", true);
    return result;
}
