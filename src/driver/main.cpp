#include "driver/run.h"
#include "host/interrupt.h"

int main(int argc, char** argv) {
    install_interrupt_handlers();
    int result = run_installer(argc, argv, console_report);
    if (result != 0)
        console_report("Installation failed.", true);
    return result;
}
