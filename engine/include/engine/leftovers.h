// Temporary names, and clearing what interrupted runs left behind.
//
// Outputs are written under a temporary name in their destination folder and renamed when complete;
// an original is moved to one before it is wiped. A run that is killed leaves such files behind, and
// they may hold plaintext, so later runs remove them. They remove nothing else: a temporary name is
// ".ferry-tmp-<pid>-<16 hex digits>-<16 hex digits>", the last part a tag made with a key that only this
// user's runs hold (kept in the user's state folder), so a file that merely looks like one, from a drive
// or made by anyone else, is never taken for a leftover. And no output is ever given a name of that form.
#pragma once

#include "engine/folder.h"

#include <string_view>

namespace ferry::engine {

// A name of the temporary form (".ferry-tmp-<pid>-<16 hex digits>", with or without the tag), whoever
// made it: never an output's.
bool isReservedName(std::string_view name);

// A temporary name made by a run of this program for this user (the tag checks); `pid` receives the
// process that made it.
bool isOwnTemporaryName(std::string_view name, long* pid = nullptr);

// A fresh temporary name of this process.
std::string newTemporaryName();

// Wipes and removes, in `folder`, the regular files of this user with an own temporary name whose
// process no longer runs. Returns how many.
int removeLeftovers(const Folder& folder);

} // namespace ferry::engine
