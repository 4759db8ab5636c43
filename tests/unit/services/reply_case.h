// One request to a service and the answer it must give, for the tables of the services' tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/reply.h"

namespace tarn::services {

struct ReplyCase {
  std::string name;
  RecordedRequest request;
  int status;
  std::string body;
};

// The requests in order through `handle`, each of whose replies must be its case's.
inline void ExpectReplies(const std::vector<ReplyCase>& cases,
                          const std::function<Reply(const RecordedRequest&)>& handle) {
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = handle(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace tarn::services
