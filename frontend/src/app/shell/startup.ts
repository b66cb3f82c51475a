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
  // Where the engine's menu does show (a text field), the menu takes the right button's release,
  // and the engine holds that button down from then on: the next left press comes as a move that
  // changes the buttons, with no pointerdown, and a pad or control pressed then starts nothing.
  // Such a press is handed on as the pointerdown it is.
  doc.addEventListener(
    'pointermove',
    (event) => {
      if (event.button !== 0 || (event.buttons & 1) === 0 || !(event.target instanceof Element)) return;
      const init: PointerEventInit = {
        bubbles: true, cancelable: true, composed: true, view: event.view,
        pointerId: event.pointerId, pointerType: event.pointerType, isPrimary: event.isPrimary,
        clientX: event.clientX, clientY: event.clientY, screenX: event.screenX, screenY: event.screenY,
        button: 0, buttons: event.buttons, pressure: event.pressure || 0.5,
        ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
      };
      event.target.dispatchEvent(new PointerEvent('pointerdown', init));
    },
    true,
  );
}
