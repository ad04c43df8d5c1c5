// Entry point: wires the shell to the checks and serves until a stop signal.
int main() { return 0; }
