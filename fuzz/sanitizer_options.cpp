// A sanitizer setting every harness needs, built in so that running a harness
// by hand behaves as the scripts do: the host's fault guard catches faults on
// caller memory with a SIGSEGV handler of its own, so the sanitizer must let
// it install one (a fault outside a guard still reaches the sanitizer).
//
// (The libFuzzer build also needs ASAN_OPTIONS=verify_asan_link_order=0 in the
// environment: the engine pulls the C++ runtime in ahead of clang's shared
// sanitizer runtime, and that check runs before these defaults are read.
// Nothing in the C++ runtime intercepts what the sanitizer does.)
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }
