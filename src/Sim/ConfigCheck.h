#pragma once

// vchsim --check-config FILE [KEY...]: reads FILE as the plug-in reads its config.ini at its start
// (AppUtils::AppConfig over the INI parser, with the configuration section the plug-in registers),
// so that a run from a copy of an installed folder judges the administrator's own file first, and
// sets its own keys in the copy only once that file is known to load.
//
// FILE is taken from the current folder when it is relative.
//
// Exit code 0: the file loads; then one line per KEY on standard output, "KEY<tab>LINE<tab>VALUE"
// (the zero-based line of its item, as the reader's messages count lines, and its raw value) or
// "KEY<tab>-" for a key the file does not set; and on standard error a notice per key of the file
// that no setting has (the plug-in ignores it: a misspelled key takes no effect), "Config file
// '<FILE>', key '<key>' at <line>: no setting of the plug-in or mediahost has this key, so it has
// no effect", with "; the nearest key they have is '<key>'" when a known key is close. 3: the file
// does not load; the reader's message (it names the file, the line or lines and, for a value, the
// key) is the one line on standard error, as the plug-in writes it on the client's. 2: no FILE.

namespace Sim
{
    int CheckConfigMain(int argc, char** argv);
}  // namespace Sim
