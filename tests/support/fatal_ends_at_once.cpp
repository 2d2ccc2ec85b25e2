// Compiled into every test and replay program of the test build, never into
// tessel: a fatal check in a test ends its program at once with the check's
// text, rather than posting a report that waits for a console. The tests of
// the panic path turn this off again (PanicObserve_Start).
#include "runtime/panic.h"

namespace {

struct EndAtOnce {
  EndAtOnce() { Panic_SetEndAtOnceForTest(true); }
} gEndAtOnce;

}  // namespace
