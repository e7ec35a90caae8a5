// An empty Vite page, built only to measure the chat page against.
document.getElementById('root')!.textContent = 'Empty';
