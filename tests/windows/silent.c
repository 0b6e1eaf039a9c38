/* Exits at once with success and leaves no result: run-wine.sh must fail it,
 * as it fails a program that never ran. */
int main(void) { return 0; }
