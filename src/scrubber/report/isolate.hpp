// Work that talks to a peer the run cannot vouch for, done in a child process: a crash, a hang
// or a memory blow-up inside a library then costs that work alone, never the run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace ks {

struct isolationBounds {
  duration timeout;  // the child is killed after this
  // What the child may map beyond the address space it inherits (RLIMIT_AS is set to the sum,
  // since the child starts with the whole of the run's mappings).
  uint64_t memory = 0;
  // The identity the child takes before the work, with no supplementary groups; uid 0 keeps
  // root's. The child also closes every descriptor but the outcome's pipe (its standard three
  // are /dev/null), so a library that a peer subverts holds neither root nor anything the run
  // has open, and prints nothing into the run's output.
  uid_t uid = 0;
  gid_t gid = 0;
};

// The most the child's outcome may take in the pipe; a longer error text is cut.
inline constexpr size_t isolatedResultMax = 4096;

// Runs `work` in a forked child within `bounds` and returns its error. A child that does not
// come back with an outcome is an error that names `what` and how it ended: killed after the
// time bound, ended by a signal, or exited with a status.
error runIsolated(const std::string& what, const std::function<error()>& work,
                  isolationBounds bounds);

}  // namespace ks
