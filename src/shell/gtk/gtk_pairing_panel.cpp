#include "shell/gtk/gtk_pairing_panel.h"

#include "platform/linux/glib_pump.h"
#include "shell/gtk/gtk_desktop.h"

#include <gtk/gtk.h>

namespace kestrova {

GtkPairingPanel::~GtkPairingPanel() { close(); }

void GtkPairingPanel::respond(void* self, bool ok) {
  // A copy: answering closes this panel, and the answer may well show the next question.
  auto answer = static_cast<GtkPairingPanel*>(self)->question_.answer;
  if (answer) answer(ok);
}

void GtkPairingPanel::show(PairQuestion question) {
  close();
  question_ = std::move(question);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), "Kestrova Link");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_set_size_request(window, 380, 170);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_container_set_border_width(GTK_CONTAINER(column), 20);
  gtk_container_add(GTK_CONTAINER(window), column);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size((GtkDesktop::iconFolder() + "/kestrova-link-watch.svg").c_str(),
                                                       36, 36, nullptr);
  GtkWidget* icon = pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : gtk_image_new();
  if (pixbuf) g_object_unref(pixbuf);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  // Plain text, never markup: the name is whatever the watch sent.
  GtkWidget* title = gtk_label_new(question_.headline().c_str());
  gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(title), 34);
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(title), bold);
  pango_attr_list_unref(bold);
  GtkWidget* origin = gtk_label_new(question_.origin().c_str());
  gtk_label_set_line_wrap(GTK_LABEL(origin), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(origin), 34);
  gtk_label_set_xalign(GTK_LABEL(origin), 0);
  GtkWidget* hint = gtk_label_new(question_.hint().c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(hint), "dim-label");
  gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(hint), 34);
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_box_pack_start(GTK_BOX(texts), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), origin, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), hint, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), row, TRUE, TRUE, 0);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* allow = gtk_button_new_with_label("Allow");
  GtkWidget* refuse = gtk_button_new_with_label("Don't Allow");
  gtk_style_context_add_class(gtk_widget_get_style_context(allow), "suggested-action");
  gtk_box_pack_end(GTK_BOX(buttons), allow, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(buttons), refuse, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);

  // Allowing takes a click, and not one in the question's first moments: a click meant for the window that was
  // there a moment ago is no permission.
  auto onAllow = +[](GtkButton*, gpointer self) {
    const auto& takesKeys = static_cast<GtkPairingPanel*>(self)->question_.takesKeys;
    if (takesKeys && !takesKeys()) return;
    GtkPairingPanel::respond(self, true);
  };
  auto onRefuse = +[](GtkButton*, gpointer self) { GtkPairingPanel::respond(self, false); };
  g_signal_connect(allow, "clicked", G_CALLBACK(onAllow), this);
  g_signal_connect(refuse, "clicked", G_CALLBACK(onRefuse), this);
  // No key allows: Return, Space or a held key would hand out access to whoever asked while the person was typing.
  // Escape is "Don't Allow"; Return and Enter do nothing. Until the question takes keys, every key is swallowed.
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                     const auto& takesKeys = static_cast<GtkPairingPanel*>(self)->question_.takesKeys;
                     if (takesKeys && !takesKeys()) return TRUE;
                     if (key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter) return TRUE;
                     if (key->keyval == GDK_KEY_Escape) {
                       GtkPairingPanel::respond(self, false);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  // A window manager may close it anyway: that is no permission.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     GtkPairingPanel::respond(self, false);
                     return TRUE;
                   }),
                   this);

  // The keyboard can reach "Don't Allow" only.
  gtk_widget_set_can_focus(allow, FALSE);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(refuse);
  gtk_window_present(GTK_WINDOW(window));
  gdk_display_beep(gtk_widget_get_display(window));
  GlibPump::wake();
}

void GtkPairingPanel::close() {
  if (!window_) return;
  GtkWidget* window = window_;
  window_ = nullptr;
  gtk_widget_destroy(window);
  GlibPump::wake();
}

}  // namespace kestrova
