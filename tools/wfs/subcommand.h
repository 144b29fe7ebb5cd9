#pragma once

// The subcommands of the wfs program.

namespace wfs_tool {

// One subcommand: its name on the command line, a one-line summary for the
// usage page, and the function that runs it. `run` gets the arguments from the
// subcommand's name on (argv[0] is the name) and returns the exit value.
struct subcommand {
    const char* name;
    const char* summary;
    int (*run)(int argc, char** argv);
};

// Every subcommand, ended by an entry whose name is null.
extern const subcommand subcommands[];

// The subcommand called `name`, or null.
const subcommand* find_subcommand(const char* name);

}  // namespace wfs_tool
