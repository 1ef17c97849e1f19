// The file of the site application the end-to-end tests type (on a pty and on the page): a
// handle, first name, age, voice phone, city, state and board name on page 1, node 6's number,
// and one comment line with "!" added at its end.
#pragma once

#include <string>

namespace qx::e2e {

inline std::string site_typed() {
  std::string want;
  for (const char* t : {"Mr. X-1",
                        "Xavier",
                        "17",
                        "5550123456",
                        "",
                        "Boston",
                        "MA",
                        "",
                        "",
                        "The Dark Tower",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "",
                        "5550170000",
                        "Long time caller, first time sysop.!",
                        "",
                        "",
                        ""})
    want += std::string(t) + '\xDE';
  return want;
}

}  // namespace qx::e2e
