#include "driver/run.h"
#include "host/interrupt.h"
#include "host/standard_descriptors.h"

int main(int argc, char** argv) {
    // First of all: a file opened while a standard stream is closed would
    // take its descriptor and receive the messages meant for the console.
    open_standard_descriptors();
    install_interrupt_handlers();
    int result = run_installer(argc, argv, console_report);
    if (result != 0)
        console_report("Installation failed.");
    return result;
}
