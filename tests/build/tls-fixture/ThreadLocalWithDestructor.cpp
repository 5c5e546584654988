// The checker's own fixture: a thread-local object with a destructor, which
// check_thread_local_destructors.py must find.
#include <string>

std::string& fixtureThreadText() {
  thread_local std::string text;
  return text;
}
