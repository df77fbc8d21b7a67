#include <desktop/entry.h>
#include <ui/app_context.h>
#include <ui/page_assets.h>

int main(int argc, char** argv) {
    return quelvarn::desktop::run(argc, argv, {.page_context = [] {
                                      return quelvarn::ui::generate_context(quelvarn::ui::embedded_page_assets());
                                  }});
}
