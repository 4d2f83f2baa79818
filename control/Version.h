#pragma once
// The program's version: the project version, followed by the git description of the
// source tree it was built from ("1.0.0 (git v1.0.0-14-gabc1234)", with "-dirty" for
// uncommitted changes); the project version alone when the tree is not a git checkout.

const char* RadarAcqVersion();
