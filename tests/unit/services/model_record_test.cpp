// The one writer of the model record, and the catalogues the sandbox serves from records: the
// text of every field as the service writes it, and a generated catalogue that is the same for
// a seed, shaped as the service's (names, identifiers, counters) at any size.
#include "services/model_record.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/text/unicode.h"
#include "services/catalogue.h"
#include "services/json_text.h"
#include "services/model_sets.h"

namespace tarn::services {
namespace {

// One record has its fields filled with values that differ where they can, so two members written
// in each other's place would show. The text is compared whole, which pins the order of the
// members as well as their values.
TEST(ModelRecord, WritesEveryFieldInTheServicesOrder) {
  // The second domain and the second variant set only a field or two, so the same text also shows
  // how unset fields are written inside a list. The quotes, angle brackets, ampersand and line
  // break check that names and descriptions are escaped.
  const ModelRecord model{
      .id = 9,
      .model_name = R"(a "b" <c> & d)",
      .model_name_zh = "模型",
      .model_domains = {{.id = 1, .name = "CV", .name_zh = "视觉"}, {.id = 2}},
      .model_type_subclass_id = 3,
      .model_type_subclass_name = "det",
      .model_type_subclass_name_zh = "检测",
      .model_type_id = 4,
      .model_type_name = "vision",
      .model_type_name_zh = "视觉",
      .description = "line\none",
      .description_zh = "描述",
      .developing = true,
      .update_time = "2025-03-01 12:00:00",
      .performance_reference_info = {{.backend_id = 5,
                                      .backend_name = "qnn",
                                      .device_id = 6,
                                      .device_name = "kit",
                                      .download_count = 0,
                                      .model_id = 9,
                                      .performance_reference_id = -7,
                                      .precision_id = 8,
                                      .precision_name = "fp16",
                                      .soc_id = 10,
                                      .soc_name = "QCS8550"},
                                     {.performance_reference_id = 11, .view_count = 12}},
      .is_llm = true,
  };
  // A counter of 0 and an absent counter are different answers: the first variant's download_count
  // is written as 0, its unset view_count as null. Other unset numbers become 0 and unset strings
  // become "", never null.
  EXPECT_EQ(
      ModelRecordJson(model),
      R"({"id":9,"model_name":"a \"b\" \u003cc\u003e \u0026 d","model_name_zh":"模型",)"
      R"("model_domains":[{"id":1,"name":"CV","name_zh":"视觉"},{"id":2,"name":"","name_zh":""}],)"
      R"("model_type_subclass_id":3,"model_type_subclass_name":"det",)"
      R"("model_type_subclass_name_zh":"检测","model_type_id":4,"model_type_name":"vision",)"
      R"("model_type_name_zh":"视觉","description":"line\none","description_zh":"描述",)"
      R"("developing":true,"update_time":"2025-03-01 12:00:00","performance_reference_info":[)"
      R"({"backend_id":5,"backend_name":"qnn","device_id":6,"device_name":"kit",)"
      R"("download_count":0,"model_id":9,"performance_reference_id":-7,"precision_id":8,)"
      R"("precision_name":"fp16","soc_id":10,"soc_name":"QCS8550","view_count":null},)"
      R"({"backend_id":0,"backend_name":"","device_id":0,"device_name":"",)"
      R"("download_count":null,"model_id":0,"performance_reference_id":11,"precision_id":0,)"
      R"("precision_name":"","soc_id":0,"soc_name":"","view_count":12}],"is_llm":true})");
  // An empty record still writes every member, with its lists as [] so that a reader can walk them
  // without a null check.
  EXPECT_EQ(ModelRecordJson({}),
            R"({"id":0,"model_name":"","model_name_zh":"","model_domains":[],)"
            R"("model_type_subclass_id":0,"model_type_subclass_name":"",)"
            R"("model_type_subclass_name_zh":"","model_type_id":0,"model_type_name":"",)"
            R"("model_type_name_zh":"","description":"","description_zh":"",)"
            R"("developing":false,"update_time":"","performance_reference_info":[],)"
            R"("is_llm":false})");
}

// The catalogue is generated once and then checked in three ways: against further calls for
// repeatability, record by record for shape, and over the whole set for unique names and
// identifiers and for the spread of the random parts.
TEST(GeneratedModels, AreTheSameForASeedAndShapedAsTheServicesAreAtAnySize) {
  constexpr std::size_t kModels = 1000, kVariants = 4;
  const std::vector<ModelRecord> models = GeneratedModels(kModels, kVariants);
  ASSERT_EQ(models.size(), kModels);
  // Records are compared through their JSON text, so a difference in any written field counts.
  auto texts = [](const std::vector<ModelRecord>& records) {
    std::vector<std::string> out;
    for (const ModelRecord& m : records) out.push_back(ModelRecordJson(m));
    return out;
  };
  const std::vector<std::string> written = texts(models);
  EXPECT_EQ(texts(GeneratedModels(kModels, kVariants)), written);
  // The third argument is the seed. Seed 2 must differ from the default one the calls above use,
  // or the seed would have no effect.
  EXPECT_NE(texts(GeneratedModels(kModels, kVariants, 2)), written);
  // A smaller catalogue is the start of a larger one.
  EXPECT_EQ(texts(GeneratedModels(10, kVariants)),
            std::vector<std::string>(written.begin(), written.begin() + 10));
  // With no models, the number of variants asked for does not matter.
  EXPECT_TRUE(GeneratedModels(0, 3).empty());

  std::set<std::string> names;
  std::set<std::int64_t> references;
  std::size_t developing = 0, counters = 0, null_counters = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelRecord& m = models[i];
    SCOPED_TRACE(m.model_name);
    // Identifiers follow the position, from 100000 for the first model to 100999 for the last,
    // whatever the seed gives the other fields.
    EXPECT_EQ(m.id, static_cast<std::int64_t>(100000 + i));
    names.insert(m.model_name);
    EXPECT_FALSE(m.model_domains.empty());
    EXPECT_LE(m.model_domains.size(), 3u);
    EXPECT_TRUE(text::IsValidUtf8(m.description_zh));
    // 360 bytes, the length of 120 characters at three bytes each. Together with the UTF-8 check
    // above, this would catch a description cut in the middle of a character.
    EXPECT_EQ(m.description_zh.size(), 120u * 3);
    // Only the length of the time is checked, 19 characters, not its digits.
    EXPECT_EQ(m.update_time.size(), std::string("2025-01-01 00:00:00").size());
    developing += m.developing;
    // Fatal on a mismatch, since the totals at the end count on exactly four variants for each
    // model.
    ASSERT_EQ(m.performance_reference_info.size(), kVariants);
    for (const VariantRecord& v : m.performance_reference_info) {
      EXPECT_EQ(v.model_id, m.id);
      // Gathered over all models, not per model, because a variant is looked up by this number
      // alone and two models sharing one would be confused.
      references.insert(v.performance_reference_id);
      EXPECT_FALSE(v.precision_name.empty() || v.soc_name.empty() || v.backend_name.empty());
      for (const auto& counter : {v.download_count, v.view_count}) {
        ++counters;
        // Adds one for a counter without a value. With 1000 models, four variants and two counters
        // each, 8000 are looked at.
        null_counters += !counter;
      }
    }
    // Its text reads back as the record it was written from.
    const std::string json = ModelRecordJson(m);
    // Parsed from a named string, which stays alive while the object is read.
    const auto object = ParseObject(json);
    ASSERT_TRUE(object);
    EXPECT_EQ(StringMember(*object, "model_name"), m.model_name);
  }
  EXPECT_EQ(names.size(), kModels);
  // A repeated identifier would leave the set short of 4000.
  EXPECT_EQ(references.size(), kModels * kVariants);
  // About a tenth of the models in development, about a fifth of the counters null.
  EXPECT_GT(developing, kModels / 20);
  // Between 50 and 200 of the 1000 models, around the 100 expected. The seed is fixed, so the
  // result cannot change from run to run; the wide bounds leave room for a change in the
  // generator.
  EXPECT_LT(developing, kModels / 5);
  // Of the 8000 counters, more than 1000 and fewer than 2666 may be null, with about 1600
  // expected.
  EXPECT_GT(null_counters, counters / 8);
  EXPECT_LT(null_counters, counters / 3);
}

// The expected pages are put together from ModelRecordJson and PageJson, so the catalogue must
// hand out the writer's text byte for byte.
TEST(Catalogue, ServesRecordsAsTheirWriterWritesThem) {
  const std::vector<ModelRecord> models = GeneratedModels(50, 3);
  const Catalogue catalogue = Catalogue::FromRecords(models);
  ASSERT_EQ(catalogue.size(), 50u);
  std::vector<std::string> texts;
  for (const ModelRecord& m : models) texts.push_back(ModelRecordJson(m));
  // A limit above the size puts all 50 models on one page.
  EXPECT_EQ(catalogue.Page("", 1, 1000), PageJson(1, 50, {texts.begin(), texts.end()}));
  // Fifty models at 20 a page make three pages, the last one holding ten. Page 2 is the records at
  // positions 20 to 39.
  EXPECT_EQ(catalogue.Page("", 2, 20), PageJson(3, 50, {texts.begin() + 20, texts.begin() + 40}));
  // Position 3 counted from zero, so the model with identifier 100003. Its last variant is looked
  // up, to show that variants after the first are indexed too.
  const ModelRecord& third = models[3];
  EXPECT_EQ(catalogue.ModelOfVariant(third.performance_reference_info[2].performance_reference_id),
            third.model_name);
  EXPECT_TRUE(catalogue.HasFile(FileName(third.model_name)));
}

}  // namespace
}  // namespace tarn::services
