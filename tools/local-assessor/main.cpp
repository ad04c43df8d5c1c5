// The offline assessor: an OpenAI-compatible chat-completions server on loopback.
int main() { return 0; }
