// Placeholder so the library exists before its sources land; removed with the first primitive.
