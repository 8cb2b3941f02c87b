// Program entry; the start-up sequence grows here.
int main() { return 0; }
