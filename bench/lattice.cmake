# Lattice classifier and sentence segmenter, each against its anchor in the same run.
tolv_bench(NAME lattice SOURCES lattice_bench.cpp DEPS RazozuzAreCore VavadevLib CanonJson RurerivezOvidov fmt::fmt)
