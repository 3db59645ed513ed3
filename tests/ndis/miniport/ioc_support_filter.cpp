// The composite filter's test fixture, built into this target for the control-device tests.
#include "../../filter/flt_fixture.cpp"
