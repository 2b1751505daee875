// Keeps the kernel-instance library non-empty before any instance exists.
