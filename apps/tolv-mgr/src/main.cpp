#include <cstdio>
int main() { std::puts("tolv-mgr"); return 0; }
