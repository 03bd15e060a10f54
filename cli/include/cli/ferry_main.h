// Entry point of the ferry command-line tool, callable in-process by tests.
#pragma once

namespace ferry::cli {

int ferryMain(int argc, char** argv);

} // namespace ferry::cli
