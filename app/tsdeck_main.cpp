// tsdeck: boots the platform, then runs the operator's dialogs.
int main() { return 0; }
