// The program entry: hands over to the start-up.
#include "startup/dispatch.h"

int main(int argc, char** argv) { veltrane::Main(argc, argv); }
