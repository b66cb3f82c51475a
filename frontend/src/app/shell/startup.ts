import { invoke } from '../platform/platform';
import { isTypingTarget } from './typing-target';

/** Reports every blocked load of the page's content security policy to the back-end log. */
export function installCspListener(doc: Document = document): void {
  doc.addEventListener('securitypolicyviolation', (event) => {
    const message = `CSP violation: ${event.violatedDirective} blocked ${event.blockedURI}`;
    invoke('log_from_webview', { level: 'warn', message }).catch(() => undefined);
  });
}

/**
 * Leaves the engine's own menu to text fields and selected text, where the window keeps one. A
 * right press the page leaves alone elsewhere has the engine ask the window for a menu, and the
 * engine drops the mouse events that come while it waits for the answer: after a quick right
 * tap the next press was lost.
 */
export function installContextMenuGuard(doc: Document = document): void {
  doc.addEventListener(
    'contextmenu',
    (event) => {
      const field = isTypingTarget(event.target) && (event.target as Element).tagName !== 'SELECT';
      const selection = doc.getSelection();
      if (!field && (!selection || selection.isCollapsed)) event.preventDefault();
    },
    true,
  );
}
