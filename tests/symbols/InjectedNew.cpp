// A stand-in for a core source that allocates with the C++ runtime.
int* MakeCounter() { return new int(1); }
