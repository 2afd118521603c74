/*
 * Builds the GTK dialog behind PromptView, together with the presenter that makes it.
 * gtkPromptPresenter keeps a window getter and calls it on each prompt to choose the parent, then
 * builds a GtkPromptView, which shows itself at once. The view passes the dialog's "response"
 * signal to the PromptActions callbacks until settle() is called. After that, presses are ignored
 * and both buttons are insensitive. Destroying the view disconnects the handler, then destroys the
 * dialog and drops the view's reference to it.
 */
#include "biometric/fingerprint/prompt.h"

#include "biometric/base/fingerprint_texts.h"
#include "common/glib_ptr.h"
#include "common/signal_connection.h"

#include <utility>

namespace tarsel {
namespace {

// Positive, so it cannot collide with GTK's predefined responses, which are all negative, such as
// GTK_RESPONSE_CANCEL.
enum Response : int { kFallback = 1 };

class GtkPromptView final : public PromptView {
 public:
  GtkPromptView(const PromptText& text, PromptActions actions, GtkWindow* parent) : actions_(std::move(actions)) {
    dialog_ = gtk_dialog_new();
    // The view holds its own reference, which keeps dialog_ valid until the destructor has
    // destroyed the widget and dropped it.
    g_object_ref_sink(dialog_);
    GtkWindow* window = GTK_WINDOW(dialog_);
    gtk_widget_set_name(dialog_, "tarsel-prompt");
    gtk_window_set_title(window, text.product.c_str());
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    if (parent != nullptr) {
      gtk_window_set_transient_for(window, parent);
      // Transient for the parent, so the dialog stays above it and is centred on it rather than on
      // the screen.
      gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
    gtk_container_set_border_width(GTK_CONTAINER(area), 16);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_box_pack_start(GTK_BOX(area), row, TRUE, TRUE, 0);

    // Symbolic, so it takes the theme's text colour, light or dark.
    GtkWidget* icon = gtk_image_new_from_icon_name(fingerprint_text::kIconName, GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 64);
    gtk_widget_set_name(icon, "tarsel-prompt-icon");
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(row), box, TRUE, TRUE, 0);
    GtkWidget* heading = gtk_label_new(nullptr);
    // Escaped, so a product name containing '<' or '&' shows as text and does not break the
    // markup.
    GCharPtr markup(g_markup_printf_escaped("<b>%s</b>", text.product.c_str()));
    gtk_label_set_markup(GTK_LABEL(heading), markup.get());
    GtkWidget* sentence = gtk_label_new(text.sentence.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(sentence), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(sentence), 48);
    // The initial status line; Session::setStatus replaces it as results arrive.
    status_ = gtk_label_new(std::string(fingerprint_text::kTouchReader).c_str());
    gtk_widget_set_name(status_, "tarsel-prompt-status");
    for (GtkWidget* label : {heading, sentence, status_}) {
      gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
      gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }

    // The response id is what onResponse uses to tell fallback from everything else.
    GtkWidget* fallback = gtk_dialog_add_button(GTK_DIALOG(dialog_), text.fallbackTitle.c_str(), kFallback);
    gtk_widget_set_name(fallback, "tarsel-prompt-fallback");
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog_), text.cancelTitle.c_str(), GTK_RESPONSE_CANCEL);
    gtk_widget_set_name(cancel, "tarsel-prompt-cancel");

    // Closing the window or Escape arrives as a response other than the two buttons.
    response_ = connectSignal(dialog_, "response", G_CALLBACK(onResponse), this);
    gtk_widget_show_all(dialog_);
    gtk_window_present(window);
  }

  ~GtkPromptView() override {
    // Disconnected first, so no response can reach this object while the dialog is being torn
    // down.
    response_.disconnect();
    gtk_widget_destroy(dialog_);
    g_object_unref(dialog_);
  }

  GtkPromptView(const GtkPromptView&) = delete;
  GtkPromptView& operator=(const GtkPromptView&) = delete;

  void setStatus(std::string_view text) override { gtk_label_set_text(GTK_LABEL(status_), std::string(text).c_str()); }

  // The flag is still needed once both buttons are insensitive, because closing the window or
  // pressing Escape still emits a response.
  void settle() override {
    settled_ = true;
    gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog_), kFallback, FALSE);
    gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL, FALSE);
  }

 private:
  // Any response other than kFallback, including the delete event from closing the window, runs
  // the cancel action.
  static void onResponse(GtkDialog*, gint response, gpointer data) {
    auto* self = static_cast<GtkPromptView*>(data);
    if (self->settled_) return;
    // The handlers may destroy this view; take copies first.
    if (response == kFallback) {
      auto act = self->actions_.fallback;
      if (act) act();
    } else {
      auto act = self->actions_.cancel;
      if (act) act();
    }
  }

  PromptActions actions_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* status_ = nullptr;
  SignalConnection response_;
  bool settled_ = false;
};

}  // namespace

// A window that exists but is not yet realised (no GdkWindow) still counts as visible.
GtkWindow* visibleWindow(GtkWidget* window) {
  if (window == nullptr || !gtk_widget_get_visible(window)) return nullptr;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) return nullptr;
  return GTK_WINDOW(window);
}

PromptPresenter gtkPromptPresenter(std::function<GtkWindow*()> mainWindow) {
  return [mainWindow = std::move(mainWindow)](const PromptText& text, PromptActions actions) {
    // The getter is called again for each prompt, so the parent follows the window's current
    // state; an empty getter centres the dialog on the screen.
    GtkWindow* parent = mainWindow ? mainWindow() : nullptr;
    return std::unique_ptr<PromptView>(std::make_unique<GtkPromptView>(text, std::move(actions), parent));
  };
}

}  // namespace tarsel
