// The login forms: sent in the background so that a refused login is told inside the form and the
// user can try again at once. The server answers a program's login (no "Login" field) with an
// empty 200 and the session cookie, and a refusal with its reason as plain text.
const form = document.querySelector('form[data-login]');
const message = document.getElementById('login-error');
const button = form.querySelector('button[type="submit"]');

function show(text) {
  message.textContent = text;
  message.hidden = false;
  const password = form.querySelector('input[name="password"]');
  password.setAttribute('aria-invalid', 'true');
  password.focus();
  password.select();
}

form.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const fields = new URLSearchParams();
  for (const [key, value] of new FormData(form)) fields.append(key, value);
  button.disabled = true;
  message.hidden = true;
  try {
    const res = await fetch(form.action, {
      method: 'POST',
      body: fields,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      credentials: 'same-origin',
    });
    if (res.ok) {
      location.assign(form.dataset.next);
      return;
    }
    const text = (await res.text()).trim();
    show(res.status === 429 ? `${text}.` : text || `The server refused the login (${res.status}).`);
  } catch {
    show('The server cannot be reached. Check the connection and try again.');
  } finally {
    button.disabled = false;
  }
});
