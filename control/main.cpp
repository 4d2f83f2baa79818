// Entry point placeholder; the start-up sequence lands with program control.
int main() { return 0; }
