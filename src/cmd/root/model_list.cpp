#include "cmd/root/run.h"
#include "pkg/service/catalogue.h"
#include "platform/text/column_aligner.h"

namespace tarn::cmd {

int modelList(Env& env, const std::vector<std::string>& args) {
  if (!args.empty()) env.flags.model = args.front();

  // Only the four printed texts of each variant are kept, never the records: the catalogue
  // can hold a hundred thousand variants.
  text::ColumnAligner table(env.io.out);
  table.Write("Model\tPrecision\tChipset\tBackend\n");
  table.Write("-----\t---------\t-------\t-------\n");
  auto listed = env.services.gr.ModelList(env.flags.model, [&table](models::ModelInfo&& model) {
    for (const auto& variant : model.PerformanceReferenceInfo) {
      table.Row({model.ModelName, variant.PrecisionName, variant.SocName, variant.BackendName});
    }
  });
  if (!listed) {
    // The rows gathered so far are dropped unprinted.
    env.io.out << listed.error().text << "\n";
    return 1;
  }
  table.Flush();
  return 0;
}

}  // namespace tarn::cmd
