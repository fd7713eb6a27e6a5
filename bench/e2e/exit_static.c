/* The cheapest program to start: static, no libraries, exits at once. */
int main(void) { return 0; }
