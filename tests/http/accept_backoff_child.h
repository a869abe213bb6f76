#pragma once

namespace httptest {

// When this process was started as the accept-backoff test's server, serves until told to stop
// and returns the exit status; otherwise returns -1 at once.
int RunAcceptBackoffChild();

}  // namespace httptest
