/*
 * Builds the diagnostics report text from the app's services. It uses the live plug-in registry
 * when there is one. Otherwise it builds a registry from the plug-ins folder and host API version,
 * so the report can be made without the live one.
 */
#include <desktop/diagnostics.h>

#include <plugins/manifest.h>
#include <support/diagnostics_report.h>

namespace quelvarn::desktop {

std::string diagnostics_report_for(Services const& services) {
    if (services.plugin_registry)
        return support::build_diagnostics_report(services.paths.data_dir, *services.settings, *services.plugin_registry,
                                                 services.paths.models, *services.runtime,
                                                 support::measure_linux_facts());
    // The stand-alone registry is built from the same plug-ins folder and lives only for this
    // report.
    plugins::PluginRegistry registry(services.paths.plugins, std::string(plugins::kHostApiVersion));
    return support::build_diagnostics_report(services.paths.data_dir, *services.settings, registry,
                                             services.paths.models, *services.runtime, support::measure_linux_facts());
}

} // namespace quelvarn::desktop
