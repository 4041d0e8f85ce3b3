// The WinServer store on this platform: the WinServer system's client library does not exist here, so
// its 13 calls are served from a local directory tree standing in for the server's file store.
//
// The root is named by the environment variable CORVANE_WINSERVER_STORE (an absolute path of an
// existing directory). It is read when the library is bound, that is at the first log-in of a run that
// uses WinServer (MailerKind 13 with the access option on); unset or not a directory, the binding fails
// as a missing library does, with the same message and the 300-second retry. An environment variable
// rather than a configuration field: general.tav is the other system's fixed record and holds no such
// field, and a store is set up beside the program by whoever runs it, as the library was.
//
// "wc:\a\b.dat" is root/a/b.dat: "\" (and "/") separate names, names are found without regard to ASCII
// case, and a path that would leave the root (a ".." name, a name holding ":", a link pointing out of
// the tree) is refused. Handles are descriptors; sharing is enforced with flock as by the file layer.
#pragma once

#include "run/winserver.h"

#include <string>

#define WINSERVER_STORE_VARIABLE "CORVANE_WINSERVER_STORE"

const WinServerBackend* winserver_store_backend();

// The local path of a "wc:\" path in the store under root (an existing directory, resolved): found
// without regard to case, or, with for_creation, where a new file of that name goes. False when the
// path is no store path or leaves the root.
bool winserver_store_path(const std::string& root, const char* path, bool for_creation, std::string* out);
