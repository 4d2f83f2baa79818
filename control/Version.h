#pragma once
// The program's version: the git description of the source tree it was built from
// ("v1.2-14-gabc1234", with "-dirty" for uncommitted changes), or the project version
// when the tree is not a git checkout.

const char* RadarAcqVersion();
