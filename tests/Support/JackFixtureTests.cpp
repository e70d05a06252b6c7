// Linked into the executables of tests/*/Jack only: their tests run alone on the jackd
// fixture's server, and only they are pointed at it (TestMain.cpp).
extern "C" const int tessaro2UsesTheJackFixture = 1;
