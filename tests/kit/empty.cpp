// Keeps the kit library non-empty.
