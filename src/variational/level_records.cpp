#include "variational/level_records.h"

// Members are destroyed in the reverse order of their declaration (array elements in reverse
// index order), which is the release order the records promise; the destructors only name it.

DerivativeSet::DerivativeSet() : ChannelCount(0) {}
DerivativeSet::~DerivativeSet() = default;

DataTermRecord::DataTermRecord() : ChannelCount(0), Hx(1.0), Hy(1.0) {}
DataTermRecord::~DataTermRecord() = default;

WeightTriple::WeightTriple() = default;
WeightTriple::~WeightTriple() = default;
