import clsx from 'clsx';

/** A push button; `variant` and `size` pick its look, other attributes go to the element. */
export function Button({ variant = 'default', size = 'default', class: className, type = 'button', ...rest }) {
  return <button type={type} class={clsx('btn', `btn-${variant}`, `btn-size-${size}`, className)} {...rest} />;
}

export function Badge({ variant = 'default', class: className, children }) {
  return <span class={clsx('badge', `badge-${variant}`, className)}>{children}</span>;
}

/** A one-line field bound both ways to the signal `value`. */
export function TextInput({ value, class: className, ...rest }) {
  return (
    <input
      class={clsx('input', className)}
      value={value.value}
      onInput={(e) => (value.value = e.currentTarget.value)}
      {...rest}
    />
  );
}

export function StatusDot({ online, label }) {
  return (
    <span class="status-dot">
      <span class={clsx('status-dot-mark', online && 'online')} />
      {label != null && <span>{label}</span>}
    </span>
  );
}
