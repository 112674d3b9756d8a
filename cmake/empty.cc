// Gives the aggregate library targets a source of their own; the code comes
// from the per-folder object libraries.
