#include "cmd/root/run.h"
#include "pkg/service/catalogue.h"
#include "platform/text/column_aligner.h"
#include "platform/text/printable.h"

namespace tarn::cmd {

int modelList(Env& env, const std::vector<std::string>& args) {
  if (!LibrariesLoad(env.io, false)) return 1;
  if (!args.empty()) env.flags.model = args.front();

  // Only the four printed texts of each variant are kept, never the records: the catalogue
  // can hold a hundred thousand variants.
  text::ColumnAligner table(env.io.out);
  table.Write("Model\tPrecision\tChipset\tBackend\n");
  table.Write("-----\t---------\t-------\t-------\n");
  // Escaped before they are aligned, so the widths are those of what is shown.
  std::string name, precision, chipset, backend;
  auto listed = env.services.gr.ModelList(env.flags.model, [&](models::ModelInfo&& model) {
    const std::string_view model_name = text::Printable(model.ModelName, name);
    for (const auto& variant : model.PerformanceReferenceInfo) {
      table.Row({model_name, text::Printable(variant.PrecisionName, precision),
                 text::Printable(variant.SocName, chipset),
                 text::Printable(variant.BackendName, backend)});
    }
  });
  if (!listed) {
    // The rows gathered so far are dropped unprinted.
    PrintError(env.io.out, listed.error());
    return 1;
  }
  table.Flush();
  return 0;
}

}  // namespace tarn::cmd
