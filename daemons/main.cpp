// zarnmonitor: prints the events a message server publishes on its monitor topics.
#include "tmonitor.hpp"

int main(int argc, char** argv) {
    return monitorMain(argc, argv);
}
