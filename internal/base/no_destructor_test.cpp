#include "internal/base/no_destructor.h"

#include <gtest/gtest.h>

#include <string>

namespace sys {
namespace {

struct Counted {
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() { ++*destroyed_; }
  int* destroyed_;
};

TEST(NoDestructorTest, BuildsInPlaceAndNeverDestroys) {
  int destroyed = 0;
  {
    NoDestructor<Counted> value(&destroyed);
    EXPECT_EQ(value->destroyed_, &destroyed);
  }
  EXPECT_EQ(destroyed, 0);

  NoDestructor<std::string> text(3, 'x');
  EXPECT_EQ(*text, "xxx");
}

}  // namespace
}  // namespace sys
