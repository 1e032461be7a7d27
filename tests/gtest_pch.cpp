// The one source of pelter_test_pch, the target that compiles GoogleTest's
// precompiled header for every test target (tests/CMakeLists.txt); it has
// no code of its own.
