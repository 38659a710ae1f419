// Compiled by CTest, not linked: a literal format that does not fit its values must stop the
// compile (QUORVEL_MISMATCH picks which), one that fits must not.

#include <string>

#include "common/logger.hpp"

void formats(const std::string& text, int number, unsigned long long bytes) {
  quorvel::logger::Printf("%s: %d (%llu bytes, 100%%)", text, number, bytes);
#if QUORVEL_MISMATCH == 1
  quorvel::logger::Printf("%s: %s", text);  // a value short
#elif QUORVEL_MISMATCH == 2
  quorvel::logger::Printf("%s", text, number);  // a value left over
#elif QUORVEL_MISMATCH == 3
  quorvel::logger::Printf("%d bytes", text);  // text for an integer
#endif
}
