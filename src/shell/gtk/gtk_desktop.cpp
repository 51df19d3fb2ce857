/*
 * Draws the desktop side with GTK: a tray item with its menu, and an onboarding window. The window
 * is built once by showWelcome; from then on the model's onChange calls update, which reads the
 * model again and refills the widgets, while clicks go the other way, into the model or the menu's
 * perform. The tray item follows refreshStatusItem, which compares against what was shown last.
 * Signal handlers carry raw pointers to Welcome or GtkDesktop, so the widgets must not outlive
 * these, and the welcome model must still exist when the desktop is destroyed.
 */
#include "shell/gtk/gtk_desktop.h"

#include "platform/linux/glib_pump.h"
#include "shell/linux/program_folder.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace kestrova {

namespace {

// The tray icon as a file path, not a name in an icon theme path: the indicator library's search of its theme path
// reads past the end of GTK's list (seen as a crash under AddressSanitizer), and a path never goes there.
std::string trayIcon(StatusIcon icon) {
  const std::string file = GtkDesktop::iconFolder() + "/" + iconName(icon) + ".svg";
  // With no such file, the bare name is left for the icon theme to resolve.
  return std::filesystem::exists(file) ? file : iconName(icon);
}

// This and the height are lower limits, given as a size request. The user cannot resize the
// window, so it follows its content and grows when the page's code or more browsers appear.
constexpr int windowWidth = 460;
constexpr int qrSide = 200;     // the page's code, quiet zone included, in pixels (about)
constexpr int qrQuietZone = 4;  // modules of white around it, as cameras expect
constexpr int windowHeight = 480;

// A label in the secondary colour, as GTK themes draw it.
GtkWidget* secondaryLabel(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// The list takes ownership of the attributes passed in, so each must be freshly made for one call.
// The label keeps its own reference to the list, which is why the local one is dropped. The
// attributes cover the whole text and stay in force when the text is replaced later, so labels can
// be styled while still empty.
void setAttributes(GtkWidget* label, std::initializer_list<PangoAttribute*> attributes) {
  PangoAttrList* list = pango_attr_list_new();
  for (PangoAttribute* a : attributes) pango_attr_list_insert(list, a);
  gtk_label_set_attributes(GTK_LABEL(label), list);
  pango_attr_list_unref(list);
}

GtkWidget* imageFromFile(const std::string& name, int size) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_file_at_size((GtkDesktop::iconFolder() + "/" + name + ".svg").c_str(), size, size, nullptr);
  // An icon file that cannot be read falls back to the theme's icon of that name, at GTK's dialog
  // size rather than the size asked for.
  if (!pixbuf) return gtk_image_new_from_icon_name(name.c_str(), GTK_ICON_SIZE_DIALOG);
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

void setImage(GtkWidget* image, const std::string& name, int size) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_file_at_size((GtkDesktop::iconFolder() + "/" + name + ".svg").c_str(), size, size, nullptr);
  // Unlike imageFromFile there is no fallback: the picture already shown stays.
  if (!pixbuf) return;
  gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

// The onboarding window and the widgets that change with the model.
struct GtkDesktop::Welcome {
  // The widgets of one step. The pointers are borrowed: the window's widget tree owns the widgets,
  // and they are valid as long as the window is.
  struct Row {
    GtkWidget* mark = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* detail = nullptr;
    GtkWidget* button = nullptr;
    // What the button does at the moment; update writes it and press reads it, so one click
    // handler serves the different steps.
    WelcomeModel::Accessory accessory = WelcomeModel::Accessory::none;
  };

  // Not owned, and null until showWelcome sets it; build runs before that, so the signal handlers
  // test it first.
  WelcomeModel* model = nullptr;
  GtkWidget* window = nullptr;
  // Each row's button stores the address of its entry here, so the array must not move once build
  // has run.
  Row rows[4];
  GtkWidget* codeBlock = nullptr;
  GtkWidget* code = nullptr;
  GtkWidget* controls = nullptr;
  GtkWidget* footer = nullptr;
  GtkWidget* login = nullptr;
  GtkWidget* pageButton = nullptr;
  GtkWidget* pageBlock = nullptr;
  GtkWidget* pageArea = nullptr;
  GtkWidget* pageAddress = nullptr;
  GtkWidget* pageHint = nullptr;
  GtkWidget* pageMissing = nullptr;
  std::optional<QrCode> pageCode;    // the code drawn, while it is shown
  GtkWidget* browserList = nullptr;  // one row per paired browser, rebuilt when the list changes
  GtkWidget* newKeyButton = nullptr;
  // The list as last drawn, which updateBrowsers compares with the model's to see whether the rows
  // must be made anew.
  std::vector<WelcomeModel::Browser> browsersShown;

  // Creates the whole widget tree, to be called once per Welcome. Step titles, details and button
  // labels start out empty because the model is not known yet; update fills them in.
  void build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrova Link");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_widget_set_size_request(window, windowWidth, windowHeight);
    gtk_window_set_icon_name(GTK_WINDOW(window), "kestrova-link");
    // Closing only hides it; the next show brings back the same window, with the page's code put away.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<Welcome*>(data);
                       if (self->model) self->model->hidePageCode();
                       // The returned TRUE stops GTK from destroying the window, which would leave
                       // the widget pointers in this struct dangling.
                       return gtk_widget_hide_on_delete(widget);
                     }),
                     this);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_container_set_border_width(GTK_CONTAINER(column), 24);
    gtk_widget_set_margin_top(column, 8);
    gtk_container_add(GTK_CONTAINER(window), column);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(header), imageFromFile("kestrova-link", 52), FALSE, FALSE, 0);
    GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(names, GTK_ALIGN_CENTER);
    GtkWidget* title = gtk_label_new(WelcomeModel::title);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    setAttributes(title, {pango_attr_scale_new(1.6), pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD)});
    gtk_box_pack_start(GTK_BOX(names), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(names), secondaryLabel(WelcomeModel::subtitle), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), names, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(column), header, FALSE, FALSE, 0);

    for (Row& row : rows) gtk_box_pack_start(GTK_BOX(column), buildRow(row), FALSE, FALSE, 0);

    codeBlock = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    // Lines the block up with the step texts: the mark's column is 26 wide and the row's spacing
    // is 12, together 38.
    gtk_widget_set_margin_start(codeBlock, 38);
    code = gtk_label_new("");
    gtk_label_set_selectable(GTK_LABEL(code), TRUE);
    gtk_label_set_xalign(GTK_LABEL(code), 0);
    // A selectable label would otherwise take the keyboard focus and show its text selected when
    // the window opens. It can still be selected with the mouse.
    gtk_widget_set_can_focus(code, FALSE);
    // The "tnum" feature gives digits equal width, so the code keeps its width when its digits
    // change.
    setAttributes(code, {pango_attr_size_new(26 * PANGO_SCALE), pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD),
                         pango_attr_font_features_new("tnum")});
    gtk_box_pack_start(GTK_BOX(codeBlock), code, FALSE, FALSE, 0);
    GtkWidget* hint = secondaryLabel(WelcomeModel::codeHint);
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(hint), 36);
    gtk_box_pack_start(GTK_BOX(codeBlock), hint, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(codeBlock, TRUE);
    gtk_box_pack_start(GTK_BOX(column), codeBlock, FALSE, FALSE, 0);

    buildPageRow(column);
    buildBrowsers(column);

    // Without a status icon, the window has what its menu would: Open at Login and Quit.
    controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    login = gtk_check_button_new_with_label("Open at Login");
    g_signal_connect(login, "toggled", G_CALLBACK(+[](GtkToggleButton*, gpointer data) {
                       auto* self = static_cast<Welcome*>(data);
                       if (self->model) self->model->toggleLogin();
                       // The model tells even when nothing changed, so the box shows the real state again.
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(controls), login, FALSE, FALSE, 0);
    GtkWidget* quit = gtk_button_new_with_label("Quit Kestrova Link");
    g_signal_connect(quit, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                       auto* self = static_cast<Welcome*>(data);
                       if (self->model) self->model->quit();
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(controls), quit, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(controls, TRUE);
    // Boxes packed from the end stack upwards: the controls, packed first, lie at the very bottom
    // and the footer above them.
    gtk_box_pack_end(GTK_BOX(column), controls, FALSE, FALSE, 0);

    footer = secondaryLabel("");
    gtk_label_set_line_wrap(GTK_LABEL(footer), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(footer), 52);
    setAttributes(footer, {pango_attr_scale_new(PANGO_SCALE_SMALL)});
    gtk_box_pack_end(GTK_BOX(column), footer, FALSE, FALSE, 0);
    // Shows the column but not the window itself, which stays off screen until showWelcome has
    // filled it.
    gtk_widget_show_all(column);
  }

  // Builds one step's row and records its widgets in `row`. The returned box has no owner yet;
  // packing it into the column gives it one.
  GtkWidget* buildRow(Row& row) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    row.mark = imageFromFile("kestrova-link-step-todo", 22);
    // Wider than the 22 pixel picture, so the texts start at the same place whatever the mark's
    // own width.
    gtk_widget_set_size_request(row.mark, 26, -1);
    gtk_widget_set_valign(row.mark, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(box), row.mark, FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    row.title = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(row.title), 0);
    setAttributes(row.title, {pango_attr_weight_new(PANGO_WEIGHT_BOLD)});
    row.detail = secondaryLabel("");
    gtk_label_set_line_wrap(GTK_LABEL(row.detail), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(row.detail), 34);
    gtk_box_pack_start(GTK_BOX(texts), row.title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), row.detail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), texts, TRUE, TRUE, 0);
    row.button = gtk_button_new_with_label("");
    gtk_widget_set_valign(row.button, GTK_ALIGN_START);
    gtk_widget_set_margin_start(row.button, 8);
    // Keeps the show_all at the end of build from revealing an empty button; update shows it once
    // the step has something to press.
    gtk_widget_set_no_show_all(row.button, TRUE);
    // Lets the click handler find its step again, since the handler's data pointer is already
    // taken by the Welcome.
    g_object_set_data(G_OBJECT(row.button), "kestrova-row", &row);
    g_signal_connect(row.button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                       auto* row = static_cast<Row*>(g_object_get_data(G_OBJECT(button), "kestrova-row"));
                       static_cast<Welcome*>(data)->press(row);
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(box), row.button, FALSE, FALSE, 0);
    return box;
  }

  // "Use in a browser": a button, and below it the page's code, its address and a warning, only once asked.
  void buildPageRow(GtkWidget* column) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* indent = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // An empty box as wide as a step's mark, so that this title lines up with the step titles.
    gtk_widget_set_size_request(indent, 26, -1);
    gtk_box_pack_start(GTK_BOX(box), indent, FALSE, FALSE, 0);
    GtkWidget* title = gtk_label_new(WelcomeModel::pageTitle);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    setAttributes(title, {pango_attr_weight_new(PANGO_WEIGHT_BOLD)});
    gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);
    pageButton = gtk_button_new_with_label("Show QR Code");
    gtk_widget_set_margin_start(pageButton, 8);
    g_signal_connect(pageButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                       auto* self = static_cast<Welcome*>(data);
                       if (self->model) self->model->togglePageCode();
                     }),
                     this);
    gtk_box_pack_end(GTK_BOX(box), pageButton, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), box, FALSE, FALSE, 0);

    pageBlock = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_start(pageBlock, 38);
    pageArea = gtk_drawing_area_new();
    gtk_widget_set_halign(pageArea, GTK_ALIGN_START);
    g_signal_connect(pageArea, "draw", G_CALLBACK(+[](GtkWidget* area, cairo_t* cr, gpointer data) -> gboolean {
                       static_cast<Welcome*>(data)->drawPageCode(area, cr);
                       // TRUE ends the handling of the signal here: drawPageCode has painted what
                       // there is to paint.
                       return TRUE;
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(pageBlock), pageArea, FALSE, FALSE, 0);
    pageAddress = gtk_label_new("");
    gtk_label_set_selectable(GTK_LABEL(pageAddress), TRUE);
    gtk_label_set_xalign(GTK_LABEL(pageAddress), 0);
    gtk_widget_set_can_focus(pageAddress, FALSE);
    gtk_box_pack_start(GTK_BOX(pageBlock), pageAddress, FALSE, FALSE, 0);
    pageHint = secondaryLabel(WelcomeModel::pageCodeHint);
    gtk_label_set_line_wrap(GTK_LABEL(pageHint), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(pageHint), 36);
    gtk_box_pack_start(GTK_BOX(pageBlock), pageHint, FALSE, FALSE, 0);
    pageMissing = secondaryLabel(WelcomeModel::pageCodeMissing);
    gtk_box_pack_start(GTK_BOX(pageBlock), pageMissing, FALSE, FALSE, 0);
    // Stays out of show_all, because updatePageRow decides on the visibility of the block and of
    // each part in it.
    gtk_widget_set_no_show_all(pageBlock, TRUE);
    gtk_box_pack_start(GTK_BOX(column), pageBlock, FALSE, FALSE, 0);
  }

  // "Paired browsers": each with its Forget button, and "New Key…" for the watch's shared key.
  void buildBrowsers(GtkWidget* column) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* indent = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(indent, 26, -1);
    gtk_box_pack_start(GTK_BOX(box), indent, FALSE, FALSE, 0);
    GtkWidget* title = gtk_label_new("Paired browsers");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    setAttributes(title, {pango_attr_weight_new(PANGO_WEIGHT_BOLD)});
    gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);
    newKeyButton = gtk_button_new_with_label("New Key\u2026");
    g_signal_connect(newKeyButton, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<Welcome*>(data)->askNewKey(); }), this);
    gtk_box_pack_end(GTK_BOX(box), newKeyButton, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), box, FALSE, FALSE, 0);
    browserList = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_start(browserList, 38);
    gtk_box_pack_start(GTK_BOX(column), browserList, FALSE, FALSE, 0);
  }

  // Asks before the shared key is replaced. The call returns as soon as the dialog is up, and the
  // answer arrives later through the "response" signal, so the main loop is never held by a nested
  // one.
  void askNewKey() {
    if (!model || !model->canMakeNewKey()) return;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", "Replace the watch key?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", WelcomeModel::newKeyWarning);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Replace Key", GTK_RESPONSE_ACCEPT,
                           nullptr);
    // Pressing Enter at once cancels; replacing the key takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                       auto* self = static_cast<Welcome*>(data);
                       gtk_widget_destroy(GTK_WIDGET(shown));
                       // Closing the dialog by other means also sends a response, with a different
                       // value, and so counts as a refusal. The model is tested again because the
                       // answer comes after askNewKey has returned.
                       if (response == GTK_RESPONSE_ACCEPT && self->model) self->model->newKey();
                     }),
                     this);
    gtk_widget_show_all(dialog);
  }

  // Needs a model, which update has checked. The rows are thrown away and made again as a whole
  // whenever the list differs in some entry.
  void updateBrowsers() {
    auto browsers = model->browsers();
    // Set before the early return below, since whether a new key can be made may change while the
    // list of browsers does not.
    gtk_widget_set_sensitive(newKeyButton, model->canMakeNewKey());
    // update runs on every model change. Leaving an unchanged list alone keeps the keyboard focus,
    // or a half-finished click, on a Forget button.
    if (browsers == browsersShown) return;
    browsersShown = browsers;
    // GTK returns a fresh list of the children, so destroying them while walking it is fine. The
    // list's nodes belong to the caller and are freed afterwards; the widgets are not freed
    // through it.
    GList* children = gtk_container_get_children(GTK_CONTAINER(browserList));
    for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
    if (browsers.empty()) {
      gtk_box_pack_start(GTK_BOX(browserList), secondaryLabel("None. A browser pairs from the remote's page."), FALSE,
                         FALSE, 0);
    }
    for (const auto& browser : browsers) {
      GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
      GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
      GtkWidget* name = gtk_label_new(browser.name.c_str());  // plain text: the name is whatever the page sent
      gtk_label_set_xalign(GTK_LABEL(name), 0);
      gtk_box_pack_start(GTK_BOX(texts), name, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(texts), secondaryLabel(browser.detail.c_str()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
      GtkWidget* forget = gtk_button_new_with_label("Forget");
      gtk_widget_set_valign(forget, GTK_ALIGN_START);
      // The button owns this copy of the name, and g_free releases it together with the button;
      // the string in the local list is gone once this function returns.
      g_object_set_data_full(G_OBJECT(forget), "kestrova-name", g_strdup(browser.name.c_str()), g_free);
      g_signal_connect(forget, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                         auto* self = static_cast<Welcome*>(data);
                         const auto* name =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(button), "kestrova-name"));
                         // The row goes with the model's change: keep the name, not the button's storage.
                         const std::string chosen = name ? name : "";
                         if (self->model) self->model->forget(chosen);
                       }),
                       this);
      gtk_box_pack_end(GTK_BOX(row), forget, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(browserList), row, FALSE, FALSE, 0);
    }
    // These rows were made after build showed the column, and new widgets start hidden.
    gtk_widget_show_all(browserList);
  }

  // Modules of a whole number of pixels, so that no edge is blurred; black on white whatever the theme.
  void drawPageCode(GtkWidget* area, cairo_t* cr) const {
    if (!pageCode) return;
    // The quiet zone counts on both sides: a code of 29 modules takes 29 + 2 * 4 = 37.
    const int modules = pageCode->size + 2 * qrQuietZone;
    const int side = std::min(gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
    // Rounded down so that the drawing fits the area: 185 pixels for 37 modules give 5 each. A
    // smaller area than one pixel per module still gets 1 and is cut off at the edge.
    const int scale = std::max(1, side / modules);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, modules * scale, modules * scale);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Collects the dark modules as squares in a single path, which one fill then paints. At 5
    // pixels a module, the top left one starts at (0 + 4) * 5 = 20, leaving the white margin
    // before it.
    for (int y = 0; y < pageCode->size; ++y)
      for (int x = 0; x < pageCode->size; ++x)
        if (pageCode->at(x, y)) cairo_rectangle(cr, (x + qrQuietZone) * scale, (y + qrQuietZone) * scale, scale, scale);
    cairo_fill(cr);
  }

  // Brings the page's code in line with the model. There are three states: put away, shown with a
  // code, and asked for while the model has no code to give, where the explanation takes the
  // code's place.
  void updatePageRow() {
    const bool showing = model->showingPageCode;
    gtk_button_set_label(GTK_BUTTON(pageButton), showing ? "Hide QR Code" : "Show QR Code");
    // Fetched again on each update, so a changed code replaces the old one, and dropped as soon as
    // it is put away.
    pageCode = showing ? model->pageCode() : std::nullopt;
    if (pageCode) {
      const int modules = pageCode->size + 2 * qrQuietZone;
      // Adding half the divisor rounds to the nearest whole scale: for 37 modules (200 + 18) / 37
      // gives 5 and a side of 185, for 41 modules (200 + 20) / 41 gives 5 and a side of 205. Hence
      // qrSide is met only roughly.
      const int scale = std::max(1, (qrSide + modules / 2) / modules);
      gtk_widget_set_size_request(pageArea, modules * scale, modules * scale);
      gtk_label_set_text(GTK_LABEL(pageAddress), model->pageAddress().c_str());
      // A new code of the same size changes no layout, so the repaint has to be requested.
      gtk_widget_queue_draw(pageArea);
    } else {
      gtk_label_set_text(GTK_LABEL(pageAddress), "");  // no address lingers in the accessibility tree
    }
    for (GtkWidget* part : {pageArea, pageAddress, pageHint}) gtk_widget_set_visible(part, pageCode.has_value());
    gtk_widget_set_visible(pageMissing, showing && !pageCode);
    gtk_widget_set_visible(pageBlock, showing);
  }

  // Turns a click into the model call for the step's present accessory. The widgets are not
  // touched here; they follow when the model reports a change.
  void press(Row* row) {
    if (!row || !model) return;
    switch (row->accessory) {
      case WelcomeModel::Accessory::allowAccess:
        model->allowAccess();
        break;
      case WelcomeModel::Accessory::allowColors:
        model->allowColors();
        break;
      case WelcomeModel::Accessory::useCode:
        model->newCode();
        break;
      case WelcomeModel::Accessory::none:
        break;
    }
  }

  // Reads the model afresh and sets the widgets to match, so it can be run at any time and as
  // often as needed. It serves as the model's onChange and is also called directly by showWelcome.
  void update() {
    if (!model) return;
    const auto steps = model->steps();
    // The window has four rows: further steps are not shown, and with fewer steps the remaining
    // rows keep what they had.
    for (std::size_t i = 0; i < steps.size() && i < 4; ++i) {
      Row& row = rows[i];
      const auto& step = steps[i];
      setImage(row.mark, step.done ? "kestrova-link-step-done" : "kestrova-link-step-todo", 22);
      gtk_label_set_text(GTK_LABEL(row.title), step.title.c_str());
      gtk_label_set_text(GTK_LABEL(row.detail), step.detail.c_str());
      row.accessory = step.accessory;
      if (step.accessory == WelcomeModel::Accessory::none) {
        gtk_widget_hide(row.button);
      } else {
        gtk_button_set_label(GTK_BUTTON(row.button),
                             step.accessory == WelcomeModel::Accessory::useCode ? "Use a Code" : "Allow\u2026");
        // A step that cannot be acted on yet keeps its button in view, greyed out.
        gtk_widget_set_sensitive(row.button, step.enabled);
        gtk_widget_show(row.button);
      }
    }
    gtk_label_set_text(GTK_LABEL(footer), model->footer().c_str());
    if (model->hasWindowControls()) {
      // Setting the box emits "toggled", whose handler would call toggleLogin and so change the
      // very setting being displayed. Handlers are matched by their data pointer, here this
      // Welcome.
      g_signal_handlers_block_matched(login, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(login), model->openAtLogin);
      g_signal_handlers_unblock_matched(login, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      gtk_widget_show_all(controls);
    } else {
      gtk_widget_hide(controls);
    }
    if (auto text = model->codeBlock()) {
      gtk_label_set_text(GTK_LABEL(code), text->c_str());
      gtk_widget_show_all(codeBlock);
    } else {
      gtk_widget_hide(codeBlock);
    }
    updatePageRow();
    updateBrowsers();
    GlibPump::wake();
  }
};

// gtk_init_check reports a missing display by returning false, where gtk_init would end the
// program. The caller gets null then and has to do without a desktop.
std::unique_ptr<GtkDesktop> GtkDesktop::open() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<GtkDesktop>(new GtkDesktop());
}

GtkDesktop::~GtkDesktop() {
  // Comes first, as the callback holds a raw pointer to the Welcome that is about to go. The model
  // is written to here, so it must still be alive.
  if (welcome_ && welcome_->model) welcome_->model->onChange = nullptr;
  // GTK itself keeps top-level windows alive, so the window has to be destroyed explicitly; its
  // child widgets go with it.
  if (welcome_ && welcome_->window) gtk_widget_destroy(welcome_->window);
  if (indicator_) g_object_unref(indicator_);
}

std::string GtkDesktop::iconFolder() {
  // Worked out on the first call and kept, so icons installed while the program runs are not
  // noticed.
  static const std::string folder = [] {
    // Installed: <prefix>/bin/kestrova-link beside <prefix>/share/icons.
    const std::string installed = programFolder() + "/../share/icons/hicolor/scalable/apps";
    if (std::filesystem::exists(installed + "/kestrova-link.svg")) return installed;
    // With no installed icon found, the folder fixed at build time is used, without a check that
    // it exists.
    return std::string(KESTROVA_SOURCE_ICONS);
  }();
  return folder;
}

// Tells whether a status item would have a place to appear. The session bus is asked first and the
// X tray second; without a bus, an answer or an X display the matching check is skipped, and the
// result is false if neither finds a host. The bus call blocks for up to 1000 milliseconds.
bool GtkDesktop::hasTrayHost() const {
  // A panel that hosts status items registers with the watcher on the session bus.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    // The session connection is shared within the process and by default ends the program when the
    // bus closes it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // The no-auto-start flag keeps the question from launching a watcher: if none is running the
    // call fails and reply is null.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // The property arrives wrapped in a variant that may hold any type, and reading a boolean
      // out of another type is an error in GLib, so the type is tested first.
      const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      if (registered) return true;
    }
  }
  // Without one, the indicator falls back to an old-style X tray icon, which needs a tray to sit in.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A tray claims one selection per screen: on screen 0 it is "_NET_SYSTEM_TRAY_S0". A selection
    // without an owner means no tray is running.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
  }
  return false;
}

// Creates the indicator on the first call; a later call just changes which menu the clicks go to.
// The menu is kept by pointer and must outlive the clicks. It starts with no rows, which
// refreshStatusItem supplies.
void GtkDesktop::showStatusItem(StatusMenu& menu) {
  menu_ = &menu;
  if (indicator_) return;
  indicator_ = app_indicator_new("kestrova-link", trayIcon(StatusIcon::offline).c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Kestrova Link");
  menuWidget_ = gtk_menu_new();
  app_indicator_set_menu(indicator_, GTK_MENU(menuWidget_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  GlibPump::wake();
}

// Does nothing until showStatusItem has made the indicator. Icon and rows are compared separately,
// so a new icon alone leaves the menu's items in place.
void GtkDesktop::refreshStatusItem(StatusIcon icon, const std::vector<MenuRow>& rows) {
  if (!indicator_) return;
  const std::string name = trayIcon(icon);
  if (name != shownIcon_) {
    app_indicator_set_icon_full(indicator_, name.c_str(), "Kestrova Link");
    shownIcon_ = name;
  }
  // The indicator hands its menu to the panel once; it is rebuilt here whenever a row changed.
  if (rows != shownRows_) rebuildMenu(rows);
  GlibPump::wake();
}

void GtkDesktop::rebuildMenu(const std::vector<MenuRow>& rows) {
  // Remembers the rows for the comparison in refreshStatusItem. The menu widget itself stays,
  // since the indicator holds on to it; just its items are replaced.
  shownRows_ = rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menuWidget_));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  for (const MenuRow& row : rows) {
    GtkWidget* item = nullptr;
    switch (row.kind) {
      case MenuRow::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuRow::Kind::status:
        item = gtk_menu_item_new_with_label(row.text.c_str());
        // A status row is there to be read, so it is greyed out and gets no handler.
        gtk_widget_set_sensitive(item, FALSE);
        break;
      case MenuRow::Kind::action:
        if (row.action == MenuRow::Action::toggleLogin) {
          item = gtk_check_menu_item_new_with_label(row.text.c_str());
          // Done before the handler is connected below: setting the tick activates the item, which
          // would otherwise perform the action while the menu is being built.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);
        } else {
          item = gtk_menu_item_new_with_label(row.text.c_str());
        }
        if (!row.key.empty()) {
          // Displays the shortcut beside the text and nothing more, as no accelerator is
          // registered here. The first character of the key counts: "q" is shown with Control.
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
          if (GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), gdk_unicode_to_keyval(row.key[0]), GDK_CONTROL_MASK);
        }
        // The action travels as an integer inside the pointer itself, so there is nothing to
        // allocate or free.
        g_object_set_data(G_OBJECT(item), "kestrova-action", GINT_TO_POINTER(static_cast<int>(row.action)));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                           auto action = static_cast<MenuRow::Action>(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kestrova-action")));
                           auto* self = static_cast<GtkDesktop*>(data);
                           self->menu_->perform(action);
                           // GTK has flipped the tick already; it shows what the action really left.
                           if (GTK_IS_CHECK_MENU_ITEM(item)) self->showRealTick(GTK_WIDGET(item), action);
                         }),
                         this);
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menuWidget_), item);
  }
  gtk_widget_show_all(menuWidget_);
}

// Reads the rows anew from the menu, since the action may have failed or been refused and the tick
// must not claim otherwise. If no row has this action any more, the item ends up unticked.
void GtkDesktop::showRealTick(GtkWidget* item, MenuRow::Action action) {
  bool checked = false;
  for (const MenuRow& row : menu_->rows())
    if (row.action == action) checked = row.checked;
  // Blocked: setting the tick activates the item again.
  g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  GlibPump::wake();
}

// Shows the onboarding window, building it the first time and reusing it afterwards, also with
// another model.
void GtkDesktop::showWelcome(WelcomeModel& model) {
  if (!welcome_) {
    welcome_ = std::make_unique<Welcome>();
    welcome_->build();
  }
  welcome_->model = &model;
  // Captures a raw pointer, which is why the destructor clears onChange again.
  model.onChange = [w = welcome_.get()] { w->update(); };
  // Filled before it is shown, so the window does not appear with empty labels.
  welcome_->update();
  gtk_widget_show(welcome_->window);
  // Brings the window to the front when it was open already, where the show above has no effect.
  gtk_window_present(GTK_WINDOW(welcome_->window));
  GlibPump::wake();
}

}  // namespace kestrova
