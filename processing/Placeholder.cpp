// Placeholder so the library exists before its sources land.
