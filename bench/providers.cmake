tolv_bench(NAME providers SOURCES providers_bench.cpp DEPS CorpusProviders CorpusKit DadirivorER DezaradudIrodo RazozuzAre)
