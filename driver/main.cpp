// Placeholder: the upgrade sequence is implemented in its own change.
int main() { return 0; }
