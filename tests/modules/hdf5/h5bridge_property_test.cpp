// Property lists through the module: settings checked by h5py's queries and
// h5dump, the user block by h5jam, filtered inputs made by h5repack, and
// files of the family, split and multi drivers opened by h5dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h5bridge_fixture.h"

using namespace h5test;
using korvel::test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
